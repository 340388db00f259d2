// hv_config_cache_lists.h - the one description of a store's configuration
// cache: the 27 configuration tables a SupportStore keeps in memory, in field
// order (which is also the load order), each with the store field holding its
// rows and the suffix of its load statement.  The SELECT itself is the table's
// full column list from hv_tables.def, so a column is still added in one place.
//
//   HV_CACHED_LIST(RowType, storeField, suffix)
//
// Includers define HV_CACHED_LIST and include this file; it undefines it again.
#ifndef HV_CACHED_LIST
#error "define HV_CACHED_LIST(Row, field, suffix) before including hv_config_cache_lists.h"
#endif

HV_CACHED_LIST(DeptRow, deptList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(PriorityRow, priorityList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(StatusRow, statusList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(SolverRow, solverList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(SolverEmailRow, solverEmailList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(SolverPhoneRow, solverPhoneList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(SolverResidenceRow, solverResidenceList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(PermissionsRow, permissionsList, ";")
HV_CACHED_LIST(SupervisionRow, supervisionList, ";")
HV_CACHED_LIST(CFieldDefRow, cfieldDefList, ";")
HV_CACHED_LIST(CFieldSelOptDefRow, cfieldSelOptDefList, ";")
HV_CACHED_LIST(CFieldGroupNameRow, cfieldGroupNameList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(ChannelEmailRow, channelEmailList, ";")
HV_CACHED_LIST(AutoReplyRow, autoReplyList, ";")
HV_CACHED_LIST(SLALotRow, slaLotList, " ORDER BY displayorder ASC;")
HV_CACHED_LIST(SLACondRow, slaCondList, ";")
HV_CACHED_LIST(SLASchedRow, slaSchedList, ";")
HV_CACHED_LIST(SLASchedExcRow, slaSchedExcList, ";")
HV_CACHED_LIST(DeptSLARow, deptSlaList, ";")
HV_CACHED_LIST(AIHookRow, aiHookList, ";")
HV_CACHED_LIST(SocialChannelRow, socialChannelList, ";")
HV_CACHED_LIST(WebhookRow, webhookList, ";")
HV_CACHED_LIST(APITokenRow, apiTokenList, ";")
HV_CACHED_LIST(MailRuleRow, mailRuleList, " ORDER BY displayorder ASC, mrid ASC;")
HV_CACHED_LIST(SocialRouteRow, socialRouteList, " ORDER BY displayorder ASC, srid ASC;")
HV_CACHED_LIST(AuthConfRow, authConfList, " ORDER BY acid ASC;")
HV_CACHED_LIST(BrandingRow, brandingList, " ORDER BY brandingid ASC;")

#undef HV_CACHED_LIST
