#pragma once
// Sums over sliding windows of p rows that carry nothing from row to row,
// formed by blocks of p rows (blocks/plain.h says how):
// - blocks/plain.h: the plain sums' walk, and one window's sum;
// - blocks/sums.h: several sums of the same windows, plain and weighted by
//   position, by blocks or one row at a time;
// - blocks/lanes.h: the same, four stretches of blocks side by side, with
//   the anchors of blocks whose first value stands apart;
// - blocks/deviations.h: the sums of deviations and of their squares a
//   spread is formed from, and the tests of them;
// - blocks/spread_walk.h: the spreads' walk, each window about its block's
//   first value or the mean of its half, and one window's spread;
// - blocks/settle.h: windows whose squares leave the normal doubles;
// - blocks/zero_rows.h: windows of zeros;
// - blocks/finish.h: finishing the runs of windows the walks hand over.

#include "compute/blocks/deviations.h"
#include "compute/blocks/finish.h"
#include "compute/blocks/lanes.h"
#include "compute/blocks/plain.h"
#include "compute/blocks/settle.h"
#include "compute/blocks/spread_walk.h"
#include "compute/blocks/sums.h"
#include "compute/blocks/zero_rows.h"
