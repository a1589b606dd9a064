#pragma once

#include <QByteArray>

struct _XDisplay;

namespace vldtest {

// The viewable window titled `title` among the children of `parent`, and theirs down to `depth`
// levels more: a program started by a test or a benchmark, found by the title it was given.
unsigned long findTitled(_XDisplay* dpy, unsigned long parent, const QByteArray& title, int depth);

} // namespace vldtest
