#include "walletinterface/walletinterface.hpp"
