// The records the job store hands out, and how they are filled from a store.
#ifndef CORVEX_JOB_RECORDS_H
#define CORVEX_JOB_RECORDS_H

#include "ConcreteJob.h"
#include "store/StoreIndex.h"

#include <cstdint>
#include <string>

namespace corvex::store {

// Replaces an owned text field by a heap copy of text.
bool CopyText(char *&field, const char *text);
// A zero-filled node with a zero-filled record; null when out of memory.
ConcreteJob_list *NewNode();
void ReleaseJob(ConcreteJob_data *job);
void ReleaseError(Error_data *error);
uint16_t Low16(int value);

// "ConcreteJob", in its fixed-size allocation.
bool SetElementName(ConcreteJob_data *job);
// The stored timebeforeremoval text, cut to the record's field; left empty when missing.
void CopyTimeBeforeRemoval(const Store &store, const std::string &section, ConcreteJob_data *job);
// The stored jobfinishtime text, or null when missing; false when out of memory.
bool CopyFinishTime(const Store &store, const std::string &section, ConcreteJob_data *job);
// A listed job: 0, or 1 when a copy cannot be allocated (what was filled
// stays in the record).
int FillListedJob(const Store &store, const std::string &section, ConcreteJob_data *job);
int FillErrors(const Store &store, const std::string &section, Error_data *error);

}  // namespace corvex::store

#endif
