// hv_sla_store.cpp - loading a service level (its targets per priority, its
// weekly schedule and its holidays) into the SLA editor and storing it back
// into the editable copy; the same for one holiday of the editor's list.
// Nothing here touches the database.
#include <string.h>

#include "guisource/panelcore/hv_config_list_helpers.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_sla_editor.h"
#include "platform/hv_clock.h"

namespace {

// (value, unit index) per target, priorities 50 to 10.
const int32_t kDefaultTargets[HV_SLA_TARGET_ENTRIES] = {
    1, 1, 4, 1, 1, 1, 2, 1,  // 50: 1 hour, 4 hours, 1 hour, 2 hours
    4, 1, 8, 1, 4, 1, 4, 1,  // 40: 4 hours, 8 hours, 4 hours, 4 hours
    8, 1, 2, 2, 8, 1, 1, 2,  // 30: 8 hours, 2 days, 8 hours, 1 day
    1, 2, 4, 2, 1, 2, 2, 2,  // 20: 1 day, 4 days, 1 day, 2 days
    2, 2, 7, 2, 2, 2, 4, 2,  // 10: 2 days, 7 days, 2 days, 4 days
};

// The schedule's 28 minute columns, Monday to Sunday, in the editor's order.
int32_t SLASchedRow::*const kHourColumns[HV_SLA_HOUR_ENTRIES] = {
    &SLASchedRow::monsched1start, &SLASchedRow::monsched1end, &SLASchedRow::monsched2start, &SLASchedRow::monsched2end,
    &SLASchedRow::tuesched1start, &SLASchedRow::tuesched1end, &SLASchedRow::tuesched2start, &SLASchedRow::tuesched2end,
    &SLASchedRow::wedsched1start, &SLASchedRow::wedsched1end, &SLASchedRow::wedsched2start, &SLASchedRow::wedsched2end,
    &SLASchedRow::thusched1start, &SLASchedRow::thusched1end, &SLASchedRow::thusched2start, &SLASchedRow::thusched2end,
    &SLASchedRow::frisched1start, &SLASchedRow::frisched1end, &SLASchedRow::frisched2start, &SLASchedRow::frisched2end,
    &SLASchedRow::satsched1start, &SLASchedRow::satsched1end, &SLASchedRow::satsched2start, &SLASchedRow::satsched2end,
    &SLASchedRow::sunsched1start, &SLASchedRow::sunsched1end, &SLASchedRow::sunsched2start, &SLASchedRow::sunsched2end,
};

// StoreHolidayFromEditor clamps the day with this table, indexed from 0 for January. February
// allows 29 because only a month and a day are written there, so no year could tell whether a leap
// day exists.
const int32_t kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Copies at most 390 bytes, never ending inside a UTF-8 character.
void CutIntoField(char* field, const TextBuffer& text)
{
    // A buffer without storage is treated as empty text, so strlen never gets a null pointer.
    const char* source = text.CStr() ? text.CStr() : "";
    size_t length = strlen(source);
    if (length > HV_SLA_TEXT_SIZE - 1) {
        // source[length] is the first byte left out. While that byte is a continuation byte, the
        // cut would split a character, so it moves back to the lead byte. A three-byte character
        // at offsets 389 to 391 makes 390 become 389 and is dropped whole.
        length = HV_SLA_TEXT_SIZE - 1;
        while (length > 0 && ((unsigned char)source[length] & 0xC0) == 0x80) length--;
    }
    memcpy(field, source, length);
    field[length] = 0;
}

void SetText(TextBuffer* text, const char* value)
{
    text->Assign(value, (int32_t)strlen(value));
}

// The row's four targets into the editor's eight entries of its priority.
void LoadTargets(int32_t* slot, const SLACondRow* row)
{
    // The order first, solve, next, stat is the order of the pairs in kDefaultTargets and in
    // StoreTargets; all three have to change together.
    const int32_t values[4] = {row->firstrespdispval, row->solvrespdispval, row->nextrespdispval, row->statrespdispval};
    const int32_t units[4] = {row->firstrespdispunit, row->solvrespdispunit, row->nextrespdispunit,
                              row->statrespdispunit};
    // Pairs are interleaved: the even entry holds the value's index, the odd one the unit's. For i
    // = 1 the solve target goes to slot[2] and slot[3].
    for (int i = 0; i < 4; i++) {
        slot[i * 2] = SlaValueToIndex(values[i]);
        slot[i * 2 + 1] = SlaUnitCodeToIndex(units[i]);
    }
}

// The inverse of LoadTargets. It writes only the displayed value and unit, so the row's seconds
// are out of date until StoreSeconds has run.
void StoreTargets(SLACondRow* row, const int32_t* slot)
{
    row->firstrespdispval = SlaIndexToValue(slot[0]);
    row->firstrespdispunit = SlaIndexToUnitCode(slot[1]);
    row->solvrespdispval = SlaIndexToValue(slot[2]);
    row->solvrespdispunit = SlaIndexToUnitCode(slot[3]);
    row->nextrespdispval = SlaIndexToValue(slot[4]);
    row->nextrespdispunit = SlaIndexToUnitCode(slot[5]);
    row->statrespdispval = SlaIndexToValue(slot[6]);
    row->statrespdispunit = SlaIndexToUnitCode(slot[7]);
}

// Derives the seconds from the displayed value and unit already in the row, which is why it has to
// run after StoreTargets.
void StoreSeconds(SLACondRow* row)
{
    row->firstrespsecs = (int32_t)SlaTargetSeconds(row->firstrespdispval, row->firstrespdispunit);
    row->solvrespsecs = (int32_t)SlaTargetSeconds(row->solvrespdispval, row->solvrespdispunit);
    row->nextrespsecs = (int32_t)SlaTargetSeconds(row->nextrespdispval, row->nextrespdispunit);
    row->statrespsecs = (int32_t)SlaTargetSeconds(row->statrespdispval, row->statrespdispunit);
}

}  // namespace

// Overwrites the editor without freeing anything, so it is meant for one that owns no strings or
// rows yet; ReleaseSLAEditor frees them first.
void InitSLAEditor(SLAEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
    InitRowList(&e->holidays);
    // Zero would mean the first holiday, so "nothing selected" needs its own value after the
    // memset.
    e->selectedHoliday = -1;
}

void InitHolidayEditor(HolidayEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
}

// Ends in the freshly initialised state, so the editor can be loaded again and a second release
// finds nothing left to free.
void ReleaseSLAEditor(SLAEditor* e)
{
    FreeSLALotRowStrings(&e->sla);
    FreeSLASchedExcRowList(&e->holidays);
    InitSLAEditor(e);
}

void ReleaseHolidayEditor(HolidayEditor* e)
{
    FreeSLASchedExcRowStrings(&e->holiday);
    InitHolidayEditor(e);
}

// A null row starts a new service level. The row must not be the editor's own e->sla, because that
// one is freed and cleared before the given row is copied.
void PanelModel::LoadSLAIntoEditor(const SLALotRow* given)
{
    SLAEditor* e = &slaEditor;
    SupportStore* s = &copy.lists;
    e->isNew = given ? 0 : 1;
    FreeSLALotRowStrings(&e->sla);
    ClearSLALotRow(&e->sla);
    if (given) {
        CopySLALotRow(&e->sla, given);
    } else {
        // The id is needed before anything is stored: holidays added in the meantime take it as
        // their slalotid, and StoreSLAFromEditor searches by it.
        e->sla.slalotid = TakeTempId();
        e->sla.adddate = WallClockNow();
    }
    const uint32_t id = e->sla.slalotid;
    CutIntoField(e->name, e->sla.name);
    // Defaults go in first and stored rows overwrite them below, so whatever has no row still
    // shows a usable value. Mode 0 stands for 24x7 and time base 0 for UTC, as the conversions
    // below show.
    memcpy(e->targets, kDefaultTargets, sizeof e->targets);
    e->scheduleMode = 0;
    e->timeBase = 0;
    memset(e->hours, 0, sizeof e->hours);

    bool exists = false;
    for (const SLALotRowNode* lot = s->slaLotList.first; lot && !exists; lot = lot->next) exists = lot->slalotid == id;
    if (exists) {
        // Every priority that has a row shows it (the first one wins); only a
        // priority without a row keeps the defaults. A save stopped halfway
        // may have left fewer than five rows, and those still hold targets.
        bool loaded[HV_SLA_PRIORITY_COUNT] = {};
        for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next) {
            if (c->slalotid != id) continue;
            // The slot is the priority's first entry among the targets, eight entries each, so
            // slot / 8 numbers the priority: slot 16 belongs to index 2. A negative slot marks a
            // priority the editor doesn't know, and its row is passed over.
            const int32_t slot = SlaTargetSlotOfPriority(c->priority);
            if (slot < 0 || loaded[slot / 8]) continue;
            loaded[slot / 8] = true;
            LoadTargets(&e->targets[slot], c);
        }
        for (const SLASchedRowNode* r = s->slaSchedList.first; r; r = r->next) {
            if (r->slalotid != id) continue;
            // Only a stored 1 selects index 0; any other number counts as "no". StoreSLAFromEditor
            // turns the index back into 1 or 0.
            e->scheduleMode = r->is24x7 == 1 ? 0 : 1;
            e->timeBase = r->isutc == 1 ? 0 : 1;
            for (int i = 0; i < HV_SLA_HOUR_ENTRIES; i++) e->hours[i] = SlaMinutesToTimeIndex(r->*kHourColumns[i]);
            break;
        }
    }

    // The editor works on its own copies of the holidays. Changes to them reach the editable copy
    // only through StoreSLAFromEditor, so leaving the editor without storing keeps the old ones.
    FreeSLASchedExcRowList(&e->holidays);
    for (const SLASchedExcRowNode* h = s->slaSchedExcList.first; h; h = h->next)
        if (h->slalotid == id) CopySLASchedExcRow(AppendSLASchedExcRow(&e->holidays), h);
    if (RowListCount(&e->holidays) == 0) e->selectedHoliday = -1;
}

// Writes the level's row, targets, schedule and holidays under one id, updating rows that exist
// and appending those that don't. It reads the editor's state only, so LoadSLAIntoEditor must have
// filled it before.
void PanelModel::StoreSLAFromEditor()
{
    SLAEditor* e = &slaEditor;
    SupportStore* s = &copy.lists;
    const int64_t now = WallClockNow();
    // The name has to be in e->sla before that row is copied into the list below, or the old name
    // would be stored.
    SetText(&e->sla.name, e->name);
    const uint32_t id = e->sla.slalotid;

    SLALotRowNode* lot = s->slaLotList.first;
    while (lot && lot->slalotid != id) lot = lot->next;
    if (!lot) {
        lot = AppendSLALotRow(&s->slaLotList);
        CopySLALotRow(lot, &e->sla);
        lot->displayorder = RowListCount(&s->slaLotList) + 1;
    } else {
        CopySLALotRow(lot, &e->sla);
    }

    // Every row of a known priority takes that priority's targets; a priority
    // without a row gets one, so the SLA holds five again and the stored
    // targets are the ones the editor showed.
    bool present[HV_SLA_PRIORITY_COUNT] = {};
    for (SLACondRowNode* c = s->slaCondList.first; c; c = c->next) {
        if (c->slalotid != id) continue;
        const int32_t slot = SlaTargetSlotOfPriority(c->priority);
        // A row of an unknown priority keeps its targets, yet its seconds are still recalculated
        // from them.
        if (slot >= 0) {
            present[slot / 8] = true;
            StoreTargets(c, &e->targets[slot]);
        }
        StoreSeconds(c);
    }
    for (int p = 0; p < HV_SLA_PRIORITY_COUNT; p++) {
        if (present[p]) continue;
        SLACondRowNode* c = AppendSLACondRow(&s->slaCondList);
        c->slacondid = TakeTempId();
        c->adddate = now;
        c->slalotid = id;
        // kSlaPriorities must follow the order of the target slots, because p picks both the
        // priority and its eight entries: p = 2 takes entries 16 to 23.
        c->priority = kSlaPriorities[p];
        StoreTargets(c, &e->targets[p * 8]);
        StoreSeconds(c);
    }

    SLASchedRowNode* schedule = s->slaSchedList.first;
    while (schedule && schedule->slalotid != id) schedule = schedule->next;
    if (!schedule) {
        schedule = AppendSLASchedRow(&s->slaSchedList);
        schedule->slaschedid = TakeTempId();
        schedule->adddate = now;
        schedule->slalotid = id;
    }
    schedule->is24x7 = e->scheduleMode == 0 ? 1 : 0;
    schedule->isutc = e->timeBase == 0 ? 1 : 0;
    // The hours are written in 24x7 mode too, so they are still there when the level is switched
    // back to a weekly schedule.
    for (int i = 0; i < HV_SLA_HOUR_ENTRIES; i++) schedule->*kHourColumns[i] = SlaTimeIndexToMinutes(e->hours[i]);

    ReplaceSLAHolidays(s, &e->holidays, id);
}

// Fills the holiday editor from a row, or prepares a new holiday when given is null. The row must
// not be the editor's own h->holiday, which is freed and cleared first.
void PanelModel::LoadHolidayIntoEditor(const SLASchedExcRow* given)
{
    HolidayEditor* h = &holidayEditor;
    h->isNew = given ? 0 : 1;
    FreeSLASchedExcRowStrings(&h->holiday);
    ClearSLASchedExcRow(&h->holiday);
    if (given) {
        CopySLASchedExcRow(&h->holiday, given);
        h->startIndex = SlaMinutesToTimeIndex(given->excludeschedstart);
        h->endIndex = SlaMinutesToTimeIndex(given->excludeschedend);
    } else {
        h->holiday.slaexid = TakeTempId();
        h->holiday.adddate = WallClockNow();
        // A new holiday starts from what the SLA editor shows at this moment, stored or not: its
        // level's id, time base and 24x7 choice.
        h->holiday.slalotid = slaEditor.sla.slalotid;
        h->holiday.isutc = slaEditor.timeBase == 0 ? 1 : 0;
        h->holiday.is24x7 = slaEditor.scheduleMode == 0 ? 1 : 0;
        h->startIndex = 0;
        h->endIndex = 0;
    }
    const SLASchedExcRow* row = &h->holiday;
    // Months and days count from 1 in the row and from 0 in the editor, so month 12 becomes index
    // 11. Anything below 1 shows the first entry.
    h->monthIndex = row->excludemonth < 1 ? 0 : row->excludemonth - 1;
    h->dayIndex = row->excludeday < 1 ? 0 : row->excludeday - 1;
    h->timeBaseIndex = row->isutc == 1 ? 0 : 1;
    h->durationIndex = row->is24x7 == 1 ? 0 : 1;
    CutIntoField(h->description, row->excludedesc);
}

// Writes into the SLA editor's holiday list only; the editable copy sees it once
// StoreSLAFromEditor runs. The row is found by slaexid, so editing a holiday replaces it instead
// of adding another.
void PanelModel::StoreHolidayFromEditor()
{
    HolidayEditor* h = &holidayEditor;
    SLASchedExcRowList* list = &slaEditor.holidays;
    SLASchedExcRowNode* row = list->first;
    while (row && row->slaexid != h->holiday.slaexid) row = row->next;
    if (!row) {
        row = AppendSLASchedExcRow(list);
        CopySLASchedExcRow(row, &h->holiday);
        row->displayorder = RowListCount(list) + 1;
    } else {
        CopySLASchedExcRow(row, &h->holiday);
    }
    // An index outside the twelve months falls back to January, which also keeps the kMonthDays
    // lookup in bounds.
    const int32_t month = h->monthIndex >= 0 && h->monthIndex < 12 ? h->monthIndex : 0;
    row->excludemonth = month + 1;
    const int32_t day = h->dayIndex < 0 ? 1 : h->dayIndex + 1;
    // A day the month doesn't have becomes its last day: dayIndex 30 with monthIndex 1 gives day
    // 31, stored as 29 February.
    row->excludeday = day > kMonthDays[month] ? kMonthDays[month] : day;
    row->isutc = h->timeBaseIndex == 0 ? 1 : 0;
    row->is24x7 = h->durationIndex == 0 ? 1 : 0;
    SetText(&row->excludedesc, h->description);
    row->excludeschedstart = SlaTimeIndexToMinutes(h->startIndex);
    row->excludeschedend = SlaTimeIndexToMinutes(h->endIndex);
}
