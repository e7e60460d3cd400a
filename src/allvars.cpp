/*
 * Defines the header's extern globals once; static storage starts them all at zero or null.
 */
#include "allvars.h"

int NumPart;
particle_data *P;
float *Hsml;
float *Mass;
// Indexed like Mass; place_particle multiplies the two in float before widening.
float *Quantity;
float Xmin, Xmax, Ymin, Ymax, Zmin, Zmax;
int Xpixels, Ypixels, Zpixels;
int DesDensNgb;
float Hmax;
float *CamPos;
float *CamDir;
float *CamAngle;
float *CamFOV;
float *Value;
float *ValueQuantity;
int FlagUseHsml;
float Tau;
int FlagHsmlOnly;

float Softening;

NODE *Nodes_base;
NODE *Nodes;
int MaxNodes;
int *Nextnode;
int *Father;
r2data *R2list;
