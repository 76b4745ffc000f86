/*
 * Emits Record's template code once, through record_impl.h, for the session, heartbeat, provider,
 * model-list, connector-secret, coordinator and tunnel frames declared in the included headers. An
 * explicit instantiation definition puts each listed type's Record members in this object file. A
 * type that a header declares extern needs a matching line here, or the files that use it fail to
 * link.
 */
#include "agentproto/connector.h"
#include "agentproto/coordinator.h"
#include "agentproto/provider.h"
#include "agentproto/record_impl.h"
#include "agentproto/session.h"
#include "agentproto/tunnel.h"

namespace agentproto {

template class Record<SessionChallenge>;
template class Record<SessionAttest>;
template class Record<SessionRegistered>;
template class Record<SessionRegister>;
template class Record<Heartbeat>;
template class Record<ProviderList>;
template class Record<ProviderListResp>;
template class Record<ProviderGet>;
template class Record<ProviderGetResp>;
template class Record<ModelsListRequest>;
template class Record<ModelsListResp>;
template class Record<ProviderTest>;
template class Record<ProviderTestResp>;
template class Record<ProviderAdd>;
template class Record<ProviderAddResp>;
template class Record<ProviderRemove>;
template class Record<ProviderRemoveResp>;
template class Record<ConnectorSecretSet>;
template class Record<ConnectorSecretSetResp>;
template class Record<ConnectorSecretStatus>;
template class Record<ConnectorSecretStatusResp>;
template class Record<CoordinatorSelectRequest>;
template class Record<CoordinatorSelectResp>;
template class Record<TunnelRevive>;
template class Record<TunnelReviveDone>;

}  // namespace agentproto
