#pragma once

#include <QString>

namespace vl {

// Real paths of what peers name.
class MacPeerPath {
public:
    // `path` standardised lexically ("." dropped, ".." folded, no trailing "/") and then resolved to
    // its real path. Without `mustExist`, missing trailing components are kept as typed after the
    // real path of the deepest existing ancestor. Throws MacPeerFailure "路径不存在或无权访问。".
    static QString resolve(const QString& path, bool mustExist);
    // "~", "~/…" and "~user/…" expanded; anything else unchanged.
    static QString expandTilde(const QString& path);

    MacPeerPath() = delete;
};

} // namespace vl
