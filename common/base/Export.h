// Names the library exports. The build hides everything else (hidden
// visibility plus the version script in exports/).
#ifndef CORVEX_EXPORT_H
#define CORVEX_EXPORT_H

#define CORVEX_EXPORT __attribute__((visibility("default")))

#endif
