// hv_portal_rating.h - the rating page: a requester rates a resolved request
// once, 1 to 10 with an optional comment, through the token of a rating
// invitation, without signing in. One invitation yields at most one rating,
// also when the database connection fails halfway.
#pragma once

#include "db/hv_row_types.h"

struct WebRequest;
struct TextBuffer;
class CWGUIModelViewControllerHV_Index;

// Page 18: the form, the recorded rating or why none is collected.
void HandleRatingPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);

// Appends the rating form of the ticket: the note (a fixed text, inserted as
// it stands) when given, the comment (escaped) refilled when given.
void RenderRatingForm(TextBuffer* out, const QueryRow* ticket, const char* pageId, const char* token, const char* note,
                      const char* comment);
