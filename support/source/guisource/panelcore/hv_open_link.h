// hv_open_link.h - opening an address in the user's browser, as the main
// window's links do: xdg-open with the address as its one argument, not
// waited for; a small thread reaps it so no zombie remains.
#pragma once

// 0 when xdg-open was started, else the errno of the failed spawn.
int OpenLinkTarget(const char* target);
