/*
 * Builds the SCMS generator list and registers it with the provider in a single call. Nothing is
 * constructed at that point: each entry holds a function that creates its policy when called with
 * the service's parameters.
 */
#include "policy/policy_set.h"

#include "cert_util/ivalue_handler.h"
#include "lcm_service/policy_ids.h"
#include "policy/morvel_cn/proxy_connector_policy.h"
#include "policy/morvel_cn/req_cert_gen_policy.h"
#include "policy/morvel_cn/ret_certs_policy.h"
#include "policy/morvel_cn/ret_config_policy.h"
#include "policy/morvel_cn/ret_crl_policy.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm::policy_set {

namespace {

// Fits policies whose constructor takes the parameters alone; the policy type is fixed at compile
// time and the id is just stored beside it.
template <typename Policy>
GeneratorInfo generatorOf(std::uint16_t id)
{
    return {id, [](PolicyGenParams& params) -> std::unique_ptr<ServicePolicy> {
                return std::make_unique<Policy>(params);
            }};
}

}  // namespace

void registerPolicyGenerators(PolicyProvider& provider)
{
    KOVRA_LOG_ENTRY();
    // Written out by hand because this policy also needs the i-value lists. The database is looked
    // up when the policy is built, since the repository path is known only from its parameters.
    const GeneratorInfo retrieveCerts{
        policy::kRetrieveCertsPolicyId, [](PolicyGenParams& params) -> std::unique_ptr<ServicePolicy> {
            auto db = KeyDB::inst(params.repository.getRepositoryPath());
            return std::make_unique<RetrieveCertsPolicy>(params, IValueHandler::instance(*db));
        }};
    provider.registerGenerators(PolicyType::SCMS, {generatorOf<ProxyConnectorPolicy>(policy::kProxyConnectorPolicyId),
                                                   generatorOf<RetrieveConfigPolicy>(policy::kRetrieveConfigPolicyId),
                                                   generatorOf<RequestCertGenPolicy>(policy::kRequestCertGenPolicyId),
                                                   retrieveCerts,
                                                   generatorOf<RetrieveCrlPolicy>(policy::kRetrieveCrlPolicyId)});
}

}  // namespace kovra::lcm::policy_set
