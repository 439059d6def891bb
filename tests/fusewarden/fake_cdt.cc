#include "tests/fusewarden/fake_cdt.h"

#include "lib/cdt/cdt.h"

int fake_cdt_status = 0;
uint64_t fake_cdt_flag13 = 0;
int fake_cdt_queries = 0;

int cdt_service_get_flag(uint32_t flag, uint64_t *value) {
    ++fake_cdt_queries;
    if (fake_cdt_status != 0) {
        return fake_cdt_status;
    }
    *value = flag == 13 ? fake_cdt_flag13 : 0;
    return 0;
}
