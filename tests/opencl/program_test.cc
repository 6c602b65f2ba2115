#include "cl_test_env.h"
