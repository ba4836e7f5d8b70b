// SPDX-License-Identifier: LGPL-2.1-or-later
// The version of the snapshot system, from the one place it is set (the project version).
#include <kavisnappolicy.h>

extern "C" const char *KAVISnapPolicyVersion(void) { return KAVI_VERSION; }
