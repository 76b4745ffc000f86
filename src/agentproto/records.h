// Every payload record of the frame catalogue, for code that needs them all
// (the registry, tests). Other code includes only the header it uses.
#pragma once

#include "agentproto/activity.h"
#include "agentproto/chat_context.h"
#include "agentproto/connector.h"
#include "agentproto/coordinator.h"
#include "agentproto/global_agent.h"
#include "agentproto/metrics.h"
#include "agentproto/orchestrator.h"
#include "agentproto/provider.h"
#include "agentproto/run.h"
#include "agentproto/session.h"
#include "agentproto/tunnel.h"
#include "agentproto/typed.h"
