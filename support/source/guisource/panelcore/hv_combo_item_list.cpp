// hv_combo_item_list.cpp - the growing item list of the panel's combo boxes.
#include "guisource/panelcore/hv_combo_item_list.h"

#include <stdlib.h>
#include <string.h>

// Keeps two parallel arrays, texts and values, under one count and one capacity; Init must run
// before the first Add, which refuses while either array is null, and again after Free before the
// list can take items.
void ComboItemList::Init()
{
    count = 0;
    capacity = 1;
    texts = (char**)calloc(1, sizeof(char*));
    values = (int*)malloc(sizeof(int));
    if (values) values[0] = -1;
}

char* ComboItemList::Add(int capacityChars)
{
    if (!texts || !values || capacityChars < 0) return nullptr;
    // One slot stays reserved for the null entry that Free stops at. The first Add grows capacity
    // from 1 to 16; with count 15 the test is 16 >= 16 and the loop grows it to 24.
    if (count + 1 >= capacity) {
        int grown = capacity == 1 ? 16 : capacity;
        while (grown <= count + 1) grown += grown / 2;
        char** newTexts = (char**)calloc((size_t)grown + 1, sizeof(char*));
        int* newValues = (int*)malloc(((size_t)grown + 1) * sizeof(int));
        // The old arrays are still untouched here, so a failed growth leaves the list as it was.
        if (!newTexts || !newValues) {
            free(newTexts);
            free(newValues);
            return nullptr;
        }
        memcpy(newTexts, texts, (size_t)count * sizeof(char*));
        memcpy(newValues, values, (size_t)count * sizeof(int));
        free(texts);
        free(values);
        texts = newTexts;
        values = newValues;
        capacity = grown;
    }
    char* text = (char*)calloc((size_t)capacityChars + 1, 1);
    if (!text) return nullptr;
    texts[count] = text;
    values[count] = -1;
    texts[count + 1] = nullptr;
    count++;
    return text;
}

void ComboItemList::Free()
{
    if (texts)
        for (char** t = texts; *t; t++) free(*t);
    free(texts);
    free(values);
    texts = nullptr;
    values = nullptr;
    count = -1;
    capacity = -1;
}
