// The IMAPIContainer face of the folder wrappers: contents and hierarchy tables, opening the
// objects inside, and search criteria. Asking a synchronised folder for its contents table
// asks the synchronisation engine to bring the folder up to date with the server.
//
// The private GetContentsTable bits IMAPSTORE_FORCE_SYNC (synchronise even the folder
// requested last) and IMAPSTORE_LOCAL_ONLY (no request at all) are taken off before the call
// reaches the inner folder. Abstract: only the folder wrapper derives from it.
#pragma once

#include "Pelmora/store/ClientMapiProp.h"

// Exposes IMAPIFolder so that the folder wrapper has one interface chain; the folder supplies
// the IMAPIFolder methods of its own.
class CClientMapiContainer : public CMapiPropFace<IMAPIFolder> {
 public:
  // IMAPIContainer
  // A table wrapper whose rows carry the client's message flags; then, for a synchronised
  // online folder, CClientMsgStore::RequestFolderSync.
  HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  // Opened with MAPI_BEST_ACCESS and wrapped.
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  // Entry IDs and restriction put into the inner form; the inner result is reported.
  HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) override;
  HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                            ULONG* lpulSearchState) override;

  // The inner container, without a reference.
  virtual IMAPIContainer* GetInnerContainer() = 0;

 protected:
  CClientMapiContainer() = default;
  ~CClientMapiContainer() override = default;
};
