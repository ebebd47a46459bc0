// All file primitives in one include: confinement, identities, hashing, atomic writes,
// own-tree removal, private folders, folder exchange, free space, random names.
#pragma once

#include "updater/fs/atomic_write.h"
#include "updater/fs/exchange.h"
#include "updater/fs/fileinfo.h"
#include "updater/fs/freespace.h"
#include "updater/fs/hash.h"
#include "updater/fs/own_tree.h"
#include "updater/fs/privatedir.h"
#include "updater/fs/random.h"
#include "updater/fs/saferoot.h"
