import re,sys
D='/work/shared/tables/avs/'
def tables(fn):
    out={};cur=None
    for line in open(D+fn):
        line=line.strip()
        if line.startswith('# table:'):
            cur=line.split(':',1)[1].strip();out[cur]=[]
        elif line.startswith('#') or not line: continue
        elif cur: out[cur].append(line.split())
    return out
f=tables('vlc2d_decoder_form.txt')
o=[]
o.append('// Constant tables of the AVS (Jizhun) decoder, generated from the shared\n// AVS table files; do not edit by hand.\n#include "codecs/blockvideo/cavs_tables.h"\n')
for fam,n in (('intra',7),('inter',7),('chroma',5)):
    ent=f['vlc2d_%s_entries'%fam]; inc=f['vlc2d_%s_level_increment'%fam]; par=f['vlc2d_%s_table_params'%fam]
    o.append('const CavsVlcTable cavs_%s_vlc_tables[%d] = {'%(fam,n))
    for t in range(n):
        e=[r for r in ent if int(r[0])==t]; assert len(e)==59
        es=', '.join('{%s, %s, %s}'%(r[2],r[3],r[4]) for r in sorted(e,key=lambda r:int(r[1])))
        ic=[r for r in inc if int(r[0])==t][0][1:]; assert len(ic)==27
        p=[r for r in par if int(r[0])==t][0]
        o.append('    {{%s},\n     {%s},\n     %s, %s, %s},'%(es,', '.join(ic),p[1],p[2],p[3]))
    o.append('};\n')
dq=tables('dequantisation.txt')['dequant']; assert len(dq)==64
o.append('const uint16_t cavs_dequant_multipliers[64] = {%s};'%', '.join(r[1] for r in dq))
o.append('const uint8_t cavs_dequant_shifts[64] = {%s};\n'%', '.join(r[2] for r in dq))
cq=sum(tables('chroma_qp.txt')['chroma_qp'],[]); assert len(cq)==64
o.append('const uint8_t cavs_chroma_qp[64] = {%s};\n'%', '.join(cq))
cb=tables('cbp.txt')['cbp']; assert len(cb)==64
o.append('const uint8_t cavs_cbp_table[64][2] = {%s};\n'%', '.join('{%s, %s}'%(r[1],r[2]) for r in cb))
lf=tables('loop_filter.txt')
for k,nm in (('alpha','alpha'),('beta','beta'),('clip','clip')):
    v=sum(lf[k],[]); assert len(v)==64
    o.append('const uint8_t cavs_%s_table[64] = {%s};'%(nm,', '.join(v)))
o.append('')
sc=tables('scans.txt')
for k in ('scan_frame','scan_field'):
    v=sum(sc[k],[]); assert len(v)==64
    o.append('const uint8_t cavs_%s[64] = {%s};'%(k,', '.join(v)))
o.append('')
t8=tables('inverse_transform.txt')['T8']; assert len(t8)==8
o.append('const int8_t cavs_transform_matrix[8][8] = {%s};'%', '.join('{%s}'%', '.join(r) for r in t8))
open('/work/rooms/cavs/codecs/blockvideo/cavs_tables.cpp','w').write('\n'.join(o)+'\n')
