// What screen readers see of a BottomNavigationBar, whose destinations are painted: a tab list whose
// children are the destinations, each named by its label and marked selected when it is.
#pragma once

namespace lunvik::ui {

// Installs the interface once; the bar's constructor calls it.
void installBottomNavigationBarAccessibility();

} // namespace lunvik::ui
