// hv_run_sequence.h - RunService, the one place where the service's parts
// are started, kept running and stopped. The service shell calls it on the
// main thread in both modes; it returns when the service has stopped.
#pragma once

struct NamedEvent;

enum RunMode {
    kRunConsole = 0,
    kRunService = 1,
};

// Results: 0 after an orderly stop; 1 when the start failed and an automatic
// restart may help (the database could not be opened); 2 when the start was
// refused and a restart would not help (missing resources, unsupported
// database type, web interface not started). The console run exits 1 for
// any non-zero result; a service run exits with the result itself.
// stopEvent is the named stop event in console mode, none in service mode.
int RunService(int mode, NamedEvent* stopEvent);
