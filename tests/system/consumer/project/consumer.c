/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program of the appliance that links the installed library, in plain C. */
#include <kavivolumesnapshot.h>
#include <stdio.h>

int main(void) {
    time_t t = 0;
    if (KAVIVolumeSnapTimeGet("GMT-2024.03.05-14.07.09", &t) != 0 || t != 1709647629) {
        fprintf(stderr, "unexpected time %lld\n", (long long)t);
        return 1;
    }
    KAVCSzList *list = KAVCSzListAlloc(4);
    if (!list || KAVCSzListPush(&list, "GMT-2024.03.05-14.07.09") < 0 || list->nItem != 1) return 1;
    KAVCSzListFree(list);
    printf("consumer ok: maximum %d\n", KAVIVolumeSnapMaximumGet());
    return 0;
}
