// What differs between the two families of cards behind the window's
// operations, one implementation each: generations I to V with the test
// unit (whose per-generation dispatch sits in the sector routines and the
// card operations), and generation VI (its file system, VKM6Card).
// CardWorkflows asks the family of the connected card and keeps no
// generation checks of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "app/fault.h"
#include "app/session.h"
#include "engine/operations.h"
#include "fs6/vkm6_card.h"
#include "ui/workflows.h"

namespace vkm {

// The two families of cards: generations I to V with the test unit keep a
// mapping table and a flat catalogue; generation VI has a file system.
enum class CardFamily : uint8_t { None, Classic, VI };

// The family of the connected card; None while no card is connected.
CardFamily FamilyOf(const SessionState& st);

class CardFamilyOps {
public:
    virtual ~CardFamilyOps() = default;
    // Whether the family has the operation (a card of it is connected).
    virtual bool has(Operation op) const = 0;
    // Before an install, a delete on the card or a programming run writes
    // into the card's tables: true when they may be written (generation VI
    // offers the repair of tables that disagree, and writes nothing without
    // it).
    virtual bool mayWrite() { return true; }
    // The start of an install, before its rows are planned.
    virtual void beginInstall() {}
    // The install workflow's programming run.
    virtual bool installRun() = 0;
    // Whether the plan holds anything to write after the install's rows.
    virtual bool planHasChanges() = 0;
    // The manual panel's program and auto buttons, and Re-Initialize.
    virtual OpResult program() = 0;
    virtual OpResult autoRun() = 0;
    virtual OpResult reInitialize() { return OpResult::Failed(); }
};

// Generations I to V and the test unit.
class ClassicFamily final : public CardFamilyOps {
public:
    explicit ClassicFamily(Session& s) : s_(s) {}
    bool has(Operation op) const override;
    bool installRun() override;
    bool planHasChanges() override;
    OpResult program() override;
    OpResult autoRun() override;

private:
    Session& s_;
};

// Generation VI.
class VIFamily final : public CardFamilyOps {
public:
    // flows: the pane workflows (the installed rows leave the PC side after
    // a programming run); afterReInitialize runs after a successful
    // re-initialization when set.
    VIFamily(Session& s, VKM6Card& vi, FileManagerWorkflows& flows, const std::function<void()>& afterReInitialize);
    bool has(Operation op) const override;
    bool mayWrite() override;
    void beginInstall() override { vi_.beginInstall(); }
    bool installRun() override;
    bool planHasChanges() override;
    OpResult program() override;
    OpResult autoRun() override;
    OpResult reInitialize() override;

private:
    // The buttons' frame (ButtonFrame) around the run, with the window's
    // busy mark set while it runs.
    OpResult handler(Operation op, const std::function<bool()>& body);
    // The end of a program or auto run: the plan is written (or abandoned),
    // the result on status line 1, the installed entries leave the PC side,
    // the card-side tree back at its root.
    void finishProgramRun(bool ok);

    Session& s_;
    VKM6Card& vi_;
    FileManagerWorkflows& flows_;
    const std::function<void()>& afterReInitialize_;
};

}  // namespace vkm
