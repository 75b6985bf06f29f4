// The network utility library: token maps, list helpers, service children,
// controller lookups, IPv4 address helpers and driver-wide helpers.
#pragma once

#include "netbuf/NetUtilController.h"
#include "netbuf/NetUtilDriver.h"
#include "netbuf/NetUtilIp4.h"
#include "netbuf/NetUtilList.h"
#include "netbuf/NetUtilServiceChild.h"
#include "netbuf/TokenMap.h"
