// hv_faultpost_main.cpp - entry of the crash-report sender (placeholder until filled in).
int main(int, char**) { return 1; }
