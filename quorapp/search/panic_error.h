#pragma once
#include "quorapp/search/provisional.h"
