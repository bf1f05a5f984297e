// Turns a collector's records into the device's store rows.
#pragma once

#include "collect/os_zadirozarev.h"
#include "contracts/kest_store.h"

// In one transaction: the add-only kinds are added; top processes, CPU,
// memory, disk, network and partition rows replace the device's old rows
// of that kind (the latter five only when the collector has any). Disk and
// partition records whose first field is "0", empty or " " are skipped.
// A transaction that cannot begin (store locked past the busy time-out,
// disk full) or commit stores nothing, with one line on standard output.
// Returns 0.
int write_statistics(Database& db, OSZadirozarev& collector);
// The inventory block, each kind replacing the old rows. Returns 0.
int write_inventory(Database& db, OSZadirozarev& collector);
