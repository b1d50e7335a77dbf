// Name-resolution cache of the cloud wire, through which the MQTT and HTTP transports resolve
// (uni_network.h).
#pragma once

#include "uni_network.h"
