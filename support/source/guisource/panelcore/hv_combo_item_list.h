// hv_combo_item_list.h - the item list of a combo box that lists departments,
// agents or addresses: owned texts ended by a null entry, with a value per
// item (-1 until its owner sets it).
#pragma once

struct ComboItemList {
    char** texts = nullptr;
    int count = 0;
    int* values = nullptr;
    int capacity = 0;

    // Empty list with room for nothing yet (capacity 1).
    void Init();
    // A new empty text of capacityChars + 1 bytes as the last item (value -1)
    // for the caller to fill; null when memory ran out.
    char* Add(int capacityChars);
    // Frees every text and both arrays; count and capacity become -1.
    void Free();
};
