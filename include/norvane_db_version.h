/* The version macros of libnorvane_db (NORVANE_VERSION_MAJOR, _MINOR, _PATCH, _STRING and
 * _NUMBER) are defined in norvane_db.h; this header, installed beside it, includes it for
 * hosts that include the version header by name. */
#ifndef NORVANE_DB_VERSION_H
#define NORVANE_DB_VERSION_H
#include "norvane_db.h"
#endif /* NORVANE_DB_VERSION_H */
