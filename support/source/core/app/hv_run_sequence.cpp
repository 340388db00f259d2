// hv_run_sequence.cpp - placeholder run sequence: reports the service
// running and waits for the stop request, then reports it stopped. The real
// sequence (configuration, log, database, web server, workers) replaces it.
#include "hv_run_sequence.h"

#include "hv_service_shell.h"
#include "hv_wakeup.h"

int RunService(int mode, NamedEvent* stopEvent)
{
    if (mode == kRunService) ReportServiceRunning();
    while (!WaitForStopRequest(stopEvent, 60000)) {
    }
    if (mode == kRunService) ReportServiceStopped();
    return 0;
}
