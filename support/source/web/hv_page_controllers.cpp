// hv_page_controllers.cpp - the agent and portal controllers and the two
// request handlers. Until the pages exist every request gets a plain 404.
#include "web/hv_page_controllers.h"

#include <civetweb.h>
#include <string.h>

CWGUIModelViewControllerHV_Solver::CWGUIModelViewControllerHV_Solver(SupportStore* s, ServiceConfig* c,
                                                                     uint32_t ageLimit, uint32_t timeout)
    : store(s), config(c), sessionAgeLimit(ageLimit), sessionTimeout(timeout)
{
    memset(throttle, 0, sizeof throttle);
}

CWGUIModelViewControllerHV_Solver::~CWGUIModelViewControllerHV_Solver() {}

int CWGUIModelViewControllerHV_Solver::ProcessInput(struct mg_connection* conn)
{
    return AnswerNotFound(conn);
}

CWGUIModelViewControllerHV_Index::CWGUIModelViewControllerHV_Index(SupportStore* s, ServiceConfig* c, uint32_t,
                                                                   uint32_t)
    : store(s), config(c), requestTokenAge(86400), downloadTokenAge(3600)
{
}

CWGUIModelViewControllerHV_Index::~CWGUIModelViewControllerHV_Index() {}

int CWGUIModelViewControllerHV_Index::ProcessInput(struct mg_connection* conn)
{
    return AnswerNotFound(conn);
}

int AnswerNotFound(struct mg_connection* conn)
{
    static const char body[] = "Not Found\n";
    mg_printf(conn,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
              (int)(sizeof body - 1), body);
    return 404;
}

int DispatchToController(struct mg_connection* conn, void* user)
{
    CWGUIModelViewController* controller = static_cast<CWGUIModelViewController*>(user);
    if (!controller) return AnswerNotFound(conn);
    return controller->ProcessInput(conn);
}

int HandleRestApiRequest(struct mg_connection* conn, void* user)
{
    (void)user;
    return AnswerNotFound(conn);
}
