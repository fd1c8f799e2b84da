#pragma once

namespace gpgpu {

// A GL context does not survive fork(): the child has the driver's memory but
// none of its threads, so a call that waits for them never returns. The
// toolkit notes which process made a GL context; in a child made by fork
// after that, it makes no GL call at all, not even to delete (its objects are
// the parent's), and refuses every use with an Error.

// Notes that the calling process makes or holds a GL context.
void noteGlProcess();

// Whether this process is a child made by fork after a GL context was made.
bool glInherited();

// The process that made the GL context, 0 before any was made.
long glProcess();

}  // namespace gpgpu
