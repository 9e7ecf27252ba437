// What screen readers see of a ListView with painted rows: a list whose children are its rows in
// reading order (top to bottom, so oldest first in a reversed list), each read as the delegate
// describes it. Rows out of view are there too, marked offscreen, so a reader can walk them all.
#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace lunvik::ui {

// Installs the interface for ListView once; the list's constructor calls it.
void installListViewAccessibility();

} // namespace lunvik::ui
