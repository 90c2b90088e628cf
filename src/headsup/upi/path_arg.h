// The heads-up verbs read a path with the common rule's leading-word form.
#pragma once
#include "common/path_arg.h"
