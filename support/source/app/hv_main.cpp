// hv_main.cpp - the helvnd program: hands its command line to ProgramMain.
#include "app/hv_command_line.h"

int main(int argc, char** argv)
{
    return ProgramMain(argc, argv);
}
