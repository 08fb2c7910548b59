/*
 * Owns the tools and switches between them, so that the old one is deactivated before the new one
 * is activated.
 */
#include "ToolBox.h"

ToolBox::ToolBox(Document& doc)
    : paintbrushTool(doc), clonebrushTool(doc), bucketTool(doc), smoothTool(doc), targetTool(doc) {
    Select(Paintbrush);
}

void ToolBox::Select(ToolKind kind) {
    if (current) current->Deactivate();
    switch (kind) {
    case Paintbrush: current = &paintbrushTool; break;
    case Clonebrush: current = &clonebrushTool; break;
    case Bucket: current = &bucketTool; break;
    case Smooth: current = &smoothTool; break;
    case Target: current = &targetTool; break;
    // An unknown kind keeps the current tool, which is then deactivated and activated again.
    default: break;
    }
    if (current) current->Activate();
}
