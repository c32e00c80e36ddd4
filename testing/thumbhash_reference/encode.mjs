// Prints the ThumbHash of the published encoder, in hexadecimal, for an RGBA image
// read from standard input as "width height hex-pixels".
import { readFileSync } from 'node:fs'
import { rgbaToThumbHash } from './node_modules/thumbhash/thumbhash.js'

const [w, h, hex] = readFileSync(0, 'utf8').trim().split(/\s+/)
const hash = rgbaToThumbHash(Number(w), Number(h), Buffer.from(hex, 'hex'))
process.stdout.write(Buffer.from(hash).toString('hex') + '\n')
