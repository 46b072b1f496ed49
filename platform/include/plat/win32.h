// Umbrella header: every Windows-name header of the platform stand-in that exists.
// Headers of areas that have not landed yet are skipped.
#pragma once
#include <plat/types.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/records.h>
#include <plat/sync.h>
#include <plat/ids.h>
#include <plat/rand.h>

#if __has_include(<plat/handles.h>)
#include <plat/handles.h>
#endif
#if __has_include(<plat/clock.h>)
#include <plat/clock.h>
#endif
#if __has_include(<plat/wait.h>)
#include <plat/wait.h>
#endif
#if __has_include(<plat/thread.h>)
#include <plat/thread.h>
#endif
#if __has_include(<plat/condvar.h>)
#include <plat/condvar.h>
#endif
#if __has_include(<plat/codepage.h>)
#include <plat/codepage.h>
#endif
#if __has_include(<plat/strfmt.h>)
#include <plat/strfmt.h>
#endif
#if __has_include(<plat/crt.h>)
#include <plat/crt.h>
#endif
#if __has_include(<plat/path.h>)
#include <plat/path.h>
#endif
#if __has_include(<plat/file.h>)
#include <plat/file.h>
#endif
#if __has_include(<plat/find.h>)
#include <plat/find.h>
#endif
#if __has_include(<plat/registry.h>)
#include <plat/registry.h>
#endif
#if __has_include(<plat/resource.h>)
#include <plat/resource.h>
#endif
#if __has_include(<plat/module.h>)
#include <plat/module.h>
#endif
#if __has_include(<plat/process.h>)
#include <plat/process.h>
#endif
#if __has_include(<plat/env.h>)
#include <plat/env.h>
#endif
#if __has_include(<plat/sysinfo.h>)
#include <plat/sysinfo.h>
#endif
#if __has_include(<plat/mapping.h>)
#include <plat/mapping.h>
#endif
#if __has_include(<plat/pipe.h>)
#include <plat/pipe.h>
#endif
