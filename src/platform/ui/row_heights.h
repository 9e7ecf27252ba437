// The heights of a list's rows, some not known yet, with prefix sums over them (Fenwick trees of
// the known heights and of their count). A row's offset, the row at an offset and changing one
// height cost O(log n); rows added or removed at either end cost O(log n) amortized, because the
// rows sit in the middle of a larger slot array with free slots on both sides. Rows added or
// removed in the middle, and forgetting all heights, cost O(n).
//
// Offsets count each unknown row with an estimate given by the caller and add a gap after each
// row, so one structure serves any average and spacing.
#pragma once

#include <vector>

namespace lunvik::ui {

class RowHeights {
public:
    [[nodiscard]] int size() const { return _hi - _lo; }
    // The row's height, or -1 when it is not known.
    [[nodiscard]] int height(int index) const { return _heights[static_cast<std::size_t>(_lo + index)]; }
    [[nodiscard]] long long knownSum() const { return _knownSum; }
    [[nodiscard]] int knownCount() const { return _knownCount; }

    void set(int index, int height);
    void forget(int index);
    void forgetAll();
    // count rows, none known.
    void assign(int count);
    // Unknown rows before index.
    void insert(int index, int count);
    void remove(int index, int count);

    // The rows [0, index): their heights (estimate for unknown ones) plus gap after each.
    [[nodiscard]] long long offsetOf(int index, int estimate, int gap) const;
    // The largest k in [0, size()] with offsetOf(k) <= length (0 when length is negative).
    // estimate and gap must not be negative, so that offsets grow with k.
    [[nodiscard]] int countFitting(long long length, int estimate, int gap) const;

private:
    [[nodiscard]] int capacity() const { return static_cast<int>(_heights.size()) - 1; }
    void add(int slot, long long height, int count);
    // Lays the rows out again in a slot array twice their number, centred, with `count` unknown
    // rows opened at `index` (or, with a negative count, -count rows closed there).
    void rebuild(int index, int count);

    // 1-based slots; slot 0 is unused. Slots outside [_lo, _hi) are unknown rows to be.
    std::vector<int> _heights = std::vector<int>(1, -1);
    std::vector<long long> _sumTree = std::vector<long long>(1, 0);
    std::vector<int> _countTree = std::vector<int>(1, 0);
    int _topBit = 0; // the highest power of two <= capacity()
    int _lo = 1;
    int _hi = 1;
    long long _knownSum = 0;
    int _knownCount = 0;
};

} // namespace lunvik::ui
