# Tests that take tens of seconds, most of it waiting on processes and peers. A parallel run starts them first (ctest
# runs the costliest first when it has no times of its own yet, as in a fresh build), so that none is left running
# alone at the end. A name that no longer exists is ignored.
set_tests_properties(
  WebRtcPeer.VanishedPeerEndsTheLoop
  DesktopHelperOwnership.AHelperThatFailsItsCheckIsEndedAndReapedBeforeTheNext
  HelperSessionEnd.ASecondRequestForARunningSessionReplacesItsHelper
  HelperSessionEnd.AnOperatorCloseOfARunningSessionIsItsOneAndLastMessage
  HelperSessionEnd.ASessionClosedRightAfterItsRequestGoesNoFurther
  RemoteHelperStartTest.StartsThatNeverProveTheTokenEndWithTheirReason
  RemoteHelperStartTest.CandidatesAndClosesHeldBackWhileStartingReachTheHelperInOrder
  CommandLine.ErrorsExitWith2AndPointAtHelp
  RunDaemonTest.ServerCloseIsSeenAtOnceHoweverTheConnectionEnds
  RunDaemonTest.AServerThatStallsTheUpgradeIsGivenUpOn
  RunDaemonTest.HeartbeatFollowsWelcomeAndConfig
  PatchDaemon.AQueueSurvivesTheAgentKilledMidBatch
  InstallRoleTest.InstallWritesExactlyTheBundleLinkAndDaemonThenUninstallRemovesThem
  MakeRun.ShowsAGreetingAMacWouldSendTheAgentsLogAndKeepsItsFilesToItsUser
  TestServerFlood.PageAndAgentStillConnectAfterAFloodOfConnections
  PROPERTIES COST 1000)
