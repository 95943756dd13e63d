#include "cl_fixture.h"
