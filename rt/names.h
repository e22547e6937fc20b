// Names of the freestanding runtime. In the image the routines carry their
// standard names (libfdt, the UEFI stub and the compiler call them); on the
// host they are prefixed so that tests drive them beside the C library's own.
#pragma once

#ifdef KOVRA_IMAGE_BUILD
#define KOVRA_RT(name) name
#else
#define KOVRA_RT(name) kovra_rt_##name
#endif
