#include "proxy/reality/testing/test_node.h"
