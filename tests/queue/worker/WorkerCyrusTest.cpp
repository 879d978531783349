#include "WorkerTestSupport.h"
#include "servers/cyrus/CyrusServer.h"
#include <gtest/gtest.h>
