// What the engine announces: each durable write. A feature that acts on what was written (a notice
// to a device, say) subscribes a CommitObserver instead of the engine knowing the feature.
//
// An observer sees a batch as it is applied, inside its group, with the documents as the batch left
// them; what it then wants to do it hands back as an announcement, which the engine runs once the
// commit is durable and its writer has been answered. A batch that is refused, a group that fails
// and a batch sent again (applied before) announce nothing.
#pragma once

#include "core/path.h"
#include "core/protocol.h"
#include "core/value.h"
#include "server/documents/rules.h"

#include <functional>
#include <span>

namespace lunvik::server {

// One document a batch wrote: as the batch found it and as its last write left it (nullptr: absent).
struct DocumentWrite {
    const core::Path* path;
    const core::Map* before;
    const core::Map* after;
};

// A batch as it is applied. Valid only during CommitObserver::applied().
struct AppliedBatch {
    const core::wire::SessionUser& writer;
    std::span<const DocumentWrite> writes; // one per document, in the order of their first writes
    // Any document as this batch sees it (the batches before it in the group, and its own writes).
    const DocumentLookup& lookup;
};

// Runs on the engine thread once the commit is durable and answered; must not block.
using Announcement = std::function<void()>;

class CommitObserver {
public:
    virtual ~CommitObserver() = default;
    // On the engine thread, for every batch that is about to commit; an empty announcement says
    // nothing. Must not block; may throw core::Error, which refuses the batch as its own failure.
    [[nodiscard]] virtual Announcement applied(const AppliedBatch& batch) = 0;
};

} // namespace lunvik::server
