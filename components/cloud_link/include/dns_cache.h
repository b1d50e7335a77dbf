// Name-resolution cache of the cloud HTTP services (uni_network.h).
#pragma once

#include "uni_network.h"
