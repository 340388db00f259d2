// The full-page template check on any bytes: every position lies inside the
// text, and an accepted template has its splice points in page order.
// links: hv_dev
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "dev/source/hv_custom_page_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    CustomPageAnalysis a;
    int refused = AnalyseCustomPageTemplate(reinterpret_cast<const char*>(data), (int32_t)size, &a);
    if (a.length != (int32_t)size) abort();
    for (int32_t p : {a.headinsert, a.headmarker, a.headend, a.bodyopen, a.contentmarker, a.bodyclose})
        if (p < -1 || p > a.length) abort();
    if (a.problemcount < 0 || a.problemcount > HV_TEMPLATE_MAX_CODES) abort();
    if (refused != (a.problemcount > 0)) abort();
    if (!refused) {
        if (!(a.headinsert >= 0 && a.headinsert <= a.headend && a.headend <= a.bodyopen &&
              a.bodyopen <= a.contentmarker && a.contentmarker + 17 <= a.bodyclose && a.bodyclose <= a.length))
            abort();
    }
    return 0;
}
