#include "testkit.h"
