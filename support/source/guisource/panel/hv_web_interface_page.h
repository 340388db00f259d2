// hv_web_interface_page.h - the Web interface tab's parts: the HTTPS
// certificate dialog with its file rows and store list, the address pickers,
// and the certificate request and self-signed certificate dialogs.
#pragma once

#include <stdint.h>

struct PanelModel;
struct ComboItemList;

// The "Change ...##sslcertsource" button and, while open, "HTTPS Certificate".
void DrawHttpsCertificateDialog(PanelModel* model);
// A label line, an editable path (390 characters) and a browse button; 1 when
// the path was edited or chosen in this frame. *y is the row's top on entry
// (a negative value: where the cursor is) and the next row's on return.
int DrawCertificateFileRow(PanelModel* model, float* y, const char* label, const char* inputId, const char* browseLabel,
                           const char* title, const char* filterDescription, const char* filterPattern, char* path);
// The store list's cells; context is the General Settings dialog state.
const char* CertificateListCell(int32_t row, int32_t column, char* out, void* context);
// The "Select ..." button and address picker of one protocol over a page
// address buffer (391 bytes).
void DrawHttpAddressPicker(char* address, const ComboItemList* detected);
void DrawHttpsAddressPicker(char* address, const ComboItemList* detected);

// The two buttons of the certificate dialogs and, while open, the dialogs.
void DrawCertificateRequestDialog(PanelModel* model);
void DrawSelfSignedCertificateDialog(PanelModel* model);

// The work done at the start of the tab's frame: a requested store listing,
// then a requested certificate check.
void RunWebInterfaceRequests(PanelModel* model);
