#pragma once
// The five tools and which one the views hand the mouse to.

#include "BucketTool.h"
#include "ClonebrushTool.h"
#include "PaintbrushTool.h"
#include "SmoothTool.h"
#include "TargetTool.h"

class ToolBox {
public:
    // Starts with the paint brush selected.
    explicit ToolBox(Document& doc);
    ToolBox(const ToolBox&) = delete;
    ToolBox& operator=(const ToolBox&) = delete;

    // Deactivates the current tool and activates the chosen one.
    void Select(ToolKind kind);
    Tool* Current() const { return current; }
    // Hands the views to a tool of a test's own, without activating anything.
    void SetCurrentForTest(Tool* tool) { current = tool; }

    PaintbrushTool paintbrushTool;
    ClonebrushTool clonebrushTool;
    BucketTool bucketTool;
    SmoothTool smoothTool;
    TargetTool targetTool;

private:
    Tool* current = nullptr;
};
