// hv_widget_state.cpp - the lookup of named widget states: ordered by id text,
// also chained in creation order, never freed.
#include "guisource/hv_widget_state.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

namespace {
struct StateRegistry {
    std::map<std::string, NamedWidgetState*> byId;
    NamedWidgetState* first = nullptr;
    NamedWidgetState* last = nullptr;
};

// Lives for the whole process on purpose: widgets hold the pointers.
StateRegistry* Registry()
{
    static StateRegistry* registry = new StateRegistry;
    return registry;
}
}  // namespace

NamedWidgetState* FindNamedWidgetState(const char* idText)
{
    if (!idText) idText = "";
    StateRegistry* reg = Registry();
    auto found = reg->byId.find(idText);
    if (found != reg->byId.end()) return found->second;
    NamedWidgetState* state = new NamedWidgetState();
    state->firstUse = true;
    state->remembered = 0;
    state->focused = false;
    state->noSelection = false;
    state->selectedRow = -1;
    state->open = 0;
    state->iconKind = 1;
    state->buttonSet = 1;
    state->idText = strdup(idText);
    if (!state->idText) abort();  // out of memory at start-up size; nothing sensible to return
    state->nextCreated = nullptr;
    if (reg->last)
        reg->last->nextCreated = state;
    else
        reg->first = state;
    reg->last = state;
    reg->byId.emplace(idText, state);
    return state;
}

NamedWidgetState* FirstNamedWidgetState()
{
    return Registry()->first;
}
