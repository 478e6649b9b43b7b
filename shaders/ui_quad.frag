#version 450
#extension GL_GOOGLE_include_directive : require
#define UI_QUAD_PAINTS
#define UI_QUAD_CLIPS
#include "ui_quad.glsl"
