// hv_form_submit.h - page 14 of the portal: the request form for a GET, and a
// POST turned into a web-form ticket after the department switch, the flood
// limit, the honeypot, the signed token and quiz, and every field's check.
#pragma once

#include <stdint.h>

struct WebRequest;
class CWGUIModelViewControllerHV_Index;

// The page handler installed for page 14.
void HandleSupportFormPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);

void HandleSupportFormSubmit(WebRequest* request, CWGUIModelViewControllerHV_Index* controller);
// 1 when the post changed or lost its department and the form was answered.
int HandleDepartmentSwitch(WebRequest* request, CWGUIModelViewControllerHV_Index* controller);
// The flood message when the network has posted too often, else none.
const char* CheckSubmissionFlood(WebRequest* request, CWGUIModelViewControllerHV_Index* controller);
