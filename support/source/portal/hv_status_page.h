// hv_status_page.h - page 16 as the portal controller calls it: a GET with
// attdl and atok is a tokened download, every other request the status page
// (look-up, reply, or the form).
#pragma once

struct WebRequest;
class CWGUIModelViewControllerHV_Index;

void HandleStatusCheck(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
// The handler the controller installs for page 16.
void HandleStatusCheckPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
