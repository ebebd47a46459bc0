// All file primitives in one include: confinement, identities, hashing, atomic writes,
// own-tree removal, private folders, folder exchange, free space, random names.
#pragma once

#include "fs/atomic_write.h"
#include "fs/exchange.h"
#include "fs/fileinfo.h"
#include "fs/freespace.h"
#include "fs/hash.h"
#include "fs/own_tree.h"
#include "fs/privatedir.h"
#include "fs/random.h"
#include "fs/saferoot.h"
