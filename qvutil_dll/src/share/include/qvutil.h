/* The utility library's interface: everything an agent, client or launcher needs of libqvutil. */
#ifndef QVUTIL_H
#define QVUTIL_H

#include "ut_options.h"
#include "ut_thread.h"
#include "ut_process.h"
#include "ut_file.h"
#include "ut_snapshot.h"
#include "ut_records.h"
#include "ut_regexp.h"
#include "ut_time.h"

#endif
